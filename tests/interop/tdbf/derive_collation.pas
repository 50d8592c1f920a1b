{ Free Pascal's TDbf asked for the order it gives character keys under a
  language driver (the black-box experiment behind the collation tables).
    derive_collation DIR LANG WIDTH KEYFILE
      creates DIR/probe.dbf (dBASE IV, one character field K of WIDTH
      bytes), appends one record per line of KEYFILE (each line the key's
      bytes in hexadecimal), sets the language driver byte (29) to LANG,
      then lets TDbf build a production index tag K over K and a unique
      tag KU over K, and prints, for each tag, one line: the physical
      record numbers in the tag's order.
  TDbf writes records only under the drivers of its own code page (1252
  here), but it builds an index under any driver byte it finds: the
  records are written first and the byte is set afterwards.
  The output is what derive_collation.py reads. }
program derive_collation;
{$mode objfpc}{$H+}
uses SysUtils, Classes, db, dbf;

function FromHex(const s: string): string;
var
  i: Integer;
begin
  Result := '';
  i := 1;
  while i < Length(s) do
  begin
    Result := Result + Chr(StrToInt('$' + Copy(s, i, 2)));
    Inc(i, 2);
  end;
end;

procedure WalkTag(t: TDbf; const Tag: string);
begin
  t.IndexName := Tag;
  t.First;
  while not t.EOF do
  begin
    Write(t.PhysicalRecNo, ' ');
    t.Next;
  end;
  WriteLn;
end;

var
  t: TDbf;
  keys: TStringList;
  i: Integer;
  f: file of Byte;
  lang: Byte;
begin
  if ParamCount <> 4 then
  begin
    WriteLn(StdErr, 'usage: derive_collation DIR LANG WIDTH KEYFILE');
    Halt(2);
  end;
  keys := TStringList.Create;
  keys.LoadFromFile(ParamStr(4));
  t := TDbf.Create(nil);
  try
    t.FilePathFull := IncludeTrailingPathDelimiter(ParamStr(1));
    t.TableName := 'probe.dbf';
    t.TableLevel := 4;
    t.FieldDefs.Add('K', ftString, StrToInt(ParamStr(3)));
    t.CreateTable;
    t.Exclusive := True;
    t.Open;
    for i := 0 to keys.Count - 1 do
    begin
      t.Append;
      t.FieldByName('K').AsString := FromHex(keys[i]);
      t.Post;
    end;
    t.Close;
    lang := StrToInt(ParamStr(2));
    AssignFile(f, t.FilePathFull + t.TableName);
    Reset(f);
    Seek(f, 29);
    Write(f, lang);
    CloseFile(f);
    t.Open;
    t.AddIndex('K', 'K', []);
    t.AddIndex('KU', 'K', [ixUnique]);
    t.Close;
    t.ShowDeleted := True;
    t.ReadOnly := True;
    t.Open;
    WalkTag(t, 'K');
    WalkTag(t, 'KU');
    t.Close;
  finally
    t.Free;
    keys.Free;
  end;
end.
