{ Free Pascal's TDbf as a peer for the MDX interop checks.
    tdbf_peer make DIR TABLE COUNT
      a dBASE IV table NAME C 20, CITY C 10, AMT N 10.2, UID C 8 with a
      multi-level production MDX: tags NAME, AMT, AMTD (AMT descending),
      CITYU (CITY, unique), CN (CITY+NAME), UID (UID, unique), then COUNT
      records appended through the open indexes.
    tdbf_peer walk DIR TABLE TAG
      the physical record number of every record in the tag's order, one a
      line (deleted records are shown).
    tdbf_peer walk-ndx DIR TABLE FILE.ndx
      the same in the order of an NDX file, at most record count + 1 lines
      (a walk that goes round in circles stops there).
    tdbf_peer seek-ndx DIR TABLE FILE.ndx KEY C|N
      'found N' with the physical record number of the first record whose
      key equals KEY (text, or a number with N), else 'none'.
    tdbf_peer memos DIR TABLE FIELD
      every record's memo FIELD as hexadecimal bytes, one record a line
      (an empty memo is an empty line).
    tdbf_peer make-memos DIR TABLE LENGTH...
      a dBASE IV table ID N 5, NOTE M with one record per LENGTH, its memo
      that many letters ('a' + (i * 7 + LENGTH) mod 26 at position i). }
program tdbf_peer;
{$mode objfpc}{$H+}
uses SysUtils, Classes, Variants, db, dbf, dbf_common;

procedure Make(const Dir, Name: string; Count: Integer);
var
  t: TDbf;
  i: Integer;
begin
  t := TDbf.Create(nil);
  try
    t.FilePathFull := Dir;
    t.TableName := Name;
    t.TableLevel := 4;
    t.FieldDefs.Add('NAME', ftString, 20);
    t.FieldDefs.Add('CITY', ftString, 10);
    with t.FieldDefs.AddFieldDef do
    begin
      Name := 'AMT'; DataType := ftFloat; Size := 10; Precision := 2;
    end;
    t.FieldDefs.Add('UID', ftString, 8);
    t.CreateTable;
    t.Exclusive := True;
    t.Open;
    t.AddIndex('NAME', 'NAME', []);
    t.AddIndex('AMT', 'AMT', []);
    t.AddIndex('AMTD', 'AMT', [ixDescending]);
    t.AddIndex('CITYU', 'CITY', [ixUnique]);
    t.AddIndex('CN', 'CITY+NAME', []);
    t.AddIndex('UID', 'UID', [ixUnique]);
    for i := 1 to Count do
    begin
      t.Append;
      t.FieldByName('NAME').AsString := Format('N%5.5d', [(i * 7919) mod 10007]);
      t.FieldByName('CITY').AsString := Format('C%2.2d', [i mod 37]);
      t.FieldByName('AMT').AsFloat := ((i * 31) mod 2000) / 4 - 100;
      t.FieldByName('UID').AsString := Format('U%6.6d', [i]);
      t.Post;
    end;
    t.Close;
  finally
    t.Free;
  end;
end;

procedure Walk(const Dir, Name, Tag: string);
var
  t: TDbf;
begin
  t := TDbf.Create(nil);
  try
    t.FilePathFull := Dir;
    t.TableName := Name;
    t.ShowDeleted := True;
    t.ReadOnly := True;
    t.Open;
    t.IndexName := Tag;
    t.First;
    while not t.EOF do
    begin
      WriteLn(t.PhysicalRecNo);
      t.Next;
    end;
    t.Close;
  finally
    t.Free;
  end;
end;

function OpenWithNdx(const Dir, Name, Ndx: string): TDbf;
begin
  Result := TDbf.Create(nil);
  Result.FilePathFull := Dir;
  Result.TableName := Name;
  Result.ShowDeleted := True;
  Result.ReadOnly := True;
  Result.Open;
  Result.OpenIndexFile(Ndx);
  Result.IndexName := Ndx;
end;

procedure WalkNdx(const Dir, Name, Ndx: string);
var
  t: TDbf;
  n: Integer;
begin
  t := OpenWithNdx(Dir, Name, Ndx);
  try
    t.First;
    n := 0;
    while (not t.EOF) and (n <= t.PhysicalRecordCount) do
    begin
      WriteLn(t.PhysicalRecNo);
      t.Next;
      Inc(n);
    end;
    t.Close;
  finally
    t.Free;
  end;
end;

procedure SeekNdx(const Dir, Name, Ndx, Key, Kind: string);
var
  t: TDbf;
  v: Variant;
begin
  t := OpenWithNdx(Dir, Name, Ndx);
  try
    if Kind = 'N' then
      v := StrToFloat(Key)
    else
      v := Key;
    if t.SearchKey(v, stEqual) then
      WriteLn('found ', t.PhysicalRecNo)
    else
      WriteLn('none');
    t.Close;
  finally
    t.Free;
  end;
end;

procedure Memos(const Dir, Name, Field: string);
var
  t: TDbf;
  s, line: string;
  i: Integer;
begin
  t := TDbf.Create(nil);
  try
    t.FilePathFull := Dir;
    t.TableName := Name;
    t.ShowDeleted := True;
    t.ReadOnly := True;
    t.Open;
    t.First;
    while not t.EOF do
    begin
      s := t.FieldByName(Field).AsString;
      line := '';
      for i := 1 to Length(s) do
        line := line + IntToHex(Ord(s[i]), 2);
      WriteLn(line);
      t.Next;
    end;
    t.Close;
  finally
    t.Free;
  end;
end;

procedure MakeMemos(const Dir, Name: string; First: Integer);
var
  t: TDbf;
  i, k, n: Integer;
  s: string;
begin
  t := TDbf.Create(nil);
  try
    t.FilePathFull := Dir;
    t.TableName := Name;
    t.TableLevel := 4;
    with t.FieldDefs.AddFieldDef do
    begin
      Name := 'ID'; DataType := ftFloat; Size := 5; Precision := 0;
    end;
    t.FieldDefs.Add('NOTE', ftMemo);
    t.CreateTable;
    t.Exclusive := True;
    t.Open;
    for k := First to ParamCount do
    begin
      n := StrToInt(ParamStr(k));
      SetLength(s, n);
      for i := 0 to n - 1 do
        s[i + 1] := Chr(Ord('a') + (i * 7 + n) mod 26);
      t.Append;
      t.FieldByName('ID').AsInteger := k - First + 1;
      t.FieldByName('NOTE').AsString := s;
      t.Post;
    end;
    t.Close;
  finally
    t.Free;
  end;
end;

begin
  if (ParamCount = 4) and (ParamStr(1) = 'walk-ndx') then
    WalkNdx(ParamStr(2), ParamStr(3), ParamStr(4))
  else if (ParamCount = 6) and (ParamStr(1) = 'seek-ndx') then
    SeekNdx(ParamStr(2), ParamStr(3), ParamStr(4), ParamStr(5), ParamStr(6))
  else if (ParamCount = 4) and (ParamStr(1) = 'memos') then
    Memos(ParamStr(2), ParamStr(3), ParamStr(4))
  else if (ParamCount >= 4) and (ParamStr(1) = 'make-memos') then
    MakeMemos(ParamStr(2), ParamStr(3), 4)
  else if (ParamCount = 4) and (ParamStr(1) = 'make') then
    Make(ParamStr(2), ParamStr(3), StrToInt(ParamStr(4)))
  else if (ParamCount = 4) and (ParamStr(1) = 'walk') then
    Walk(ParamStr(2), ParamStr(3), ParamStr(4))
  else
  begin
    WriteLn(StdErr, 'usage: tdbf_peer make DIR TABLE COUNT | walk DIR TABLE TAG | walk-ndx DIR TABLE FILE.ndx');
    WriteLn(StdErr, '       | seek-ndx DIR TABLE FILE.ndx KEY C|N | memos DIR TABLE FIELD');
    WriteLn(StdErr, '       | make-memos DIR TABLE LENGTH...');
    Halt(2);
  end;
end.
